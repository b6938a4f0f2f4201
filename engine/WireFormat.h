// The frame format a scenario's wire is read by: the one Framing of the
// declared records (FrameFormatOf there).
#pragma once

#include "Framing.h"

using scenario::FrameFormatOf;
