/*
 * recording_setup.cpp - part of pdxkeep_recording.exe only: the recording
 * engine takes its script and its log file from the environment before
 * the program's entry runs.
 */
#include "tests/support/fake_engine.h"
#include "tests/wine/window_count.h"

namespace {

const bool kLoaded = (fake_engine::LoadFromEnvironment(), NoteWindowsAtExit(), true);

} // namespace
