// The files a test process writes: all under one folder of its own, made
// with mkdtemp beside the other tests' folders in the build folder
// (tests/scratch/SUITE.CASE-XXXXXX), so that tests run side by side
// (ctest -j) never share a file. The folder is removed when every test of
// the process passed, and kept, its path said, when one failed or when
// FRAMELOAD_KEEP_SCRATCH=1 asks for what the tests leave to look at (the
// screenshots).
//
// Thread-safe; the folder is made on first use.
#pragma once

#include <string>

// The process's folder.
const std::string& ScratchDir();
// `name` inside it (the name may hold '/' for a folder made by the caller).
std::string Scratch(const std::string& name);
