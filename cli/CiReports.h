// What CI systems read of a run: a JUnit XML file (each threshold a test
// case, a failure carrying its measured value; a run that earned no
// verdict an error; the problems line as the suite's output) and a
// Markdown summary (the figures as tables, for a job's step summary).
// Pure formatting, and the writing of a file; no thread of its own.
#pragma once

#include <string>

#include "Report.h"

// The JUnit XML of `report`, as the JUnit schema's testsuites document.
std::string JUnitXml(const Report& report);
// The Markdown summary of `report`.
std::string SummaryMarkdown(const Report& report);

// Writes `text` to `path` whole; false and a reason on failure.
bool WriteText(const std::string& text, const std::string& path, std::string* error);
