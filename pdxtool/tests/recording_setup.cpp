/*
 * recording_setup.cpp - part of pdxtool_recording only: pdxtool over the
 * recording engine, which takes its script from the environment before
 * main runs (tests/support/fake_engine.h).
 */
#include "tests/support/fake_engine.h"

namespace {

const bool kLoaded = (fake_engine::LoadFromEnvironment(), true);

} // namespace
