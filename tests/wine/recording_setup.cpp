/*
 * recording_setup.cpp - part of pdxkeep_recording.exe only: the recording
 * engine takes its script and its log file from the environment before
 * the program's entry runs.
 */
#include "tests/wine/fake_engine.h"

namespace {

const bool kLoaded = (fake_engine::LoadFromEnvironment(), true);

} // namespace
