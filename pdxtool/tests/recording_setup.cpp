/*
 * recording_setup.cpp - part of pdxtool_recording only: pdxtool over the
 * recording engine, which takes its script from the environment before
 * main runs (tests/fake_engine/fake_engine.h).
 */
#include "tests/fake_engine/fake_engine.h"

namespace {

const bool kLoaded = (fake_engine::LoadFromEnvironment(), true);

} // namespace
