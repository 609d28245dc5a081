/*
 * Starting values of the run's shared state, before anything has begun.
 */
#include "update/engine.h"

std::uint32_t updateState = NotStarted;
bool filesWereQueued = false;
bool waitNoticePending = true;
std::int32_t yieldCountdown = 0;
bool reconciling = false;
std::int64_t mostListBytes = 256LL * 1024 * 1024;
