// The frame format a scenario's wire is read by: where its length lies
// and what the length counts, for the I/O threads' frame readers.
#pragma once

#include "FrameReader.h"
#include "Scenario.h"

FrameFormat FrameFormatOf(const scenario::Wire& wire);
