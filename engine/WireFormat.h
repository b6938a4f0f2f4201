// The frame format a scenario's wire is read by: where its length lies
// and what the length counts, for the I/O threads' frame readers.
#pragma once

#include "FrameReader.h"
#include "Scenario.h"

// Frames received: framed by the wire's header (or frameload's count).
FrameFormat FrameFormatOf(const scenario::Wire& wire);
// Frames of a record type framed by a header of its own (a connection's
// first reply, framed apart).
FrameFormat FrameFormatOf(const scenario::RecordType& type);
