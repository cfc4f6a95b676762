// Log gate of the transfer layer. Every line goes to the Android log under the tag
// "DUVIdovirev". The level comes from TRANSFER_LOG_LEVEL, read once before main; a line of
// Android priority P is written when the level is at least 6 - P: errors from level 0,
// warnings from 1, info from 2, debug from 3. A negative level silences the layer.
#pragma once

#include <android/log.h>

#define TRANSFER_LOG_TAG "DUVIdovirev"

// The level read from TRANSFER_LOG_LEVEL (atoi), 0 when unset. Later changes of the
// environment have no effect.
int get_transfer_log_level();

// True when a line of priority `prio` passes the gate.
bool transfer_log_enabled(int prio);

// Writes one line when it passes the gate.
void transfer_log(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes one line whatever the level (the transfer server's start line).
void transfer_log_always(int prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#define TLOGD(...) transfer_log(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define TLOGI(...) transfer_log(ANDROID_LOG_INFO, __VA_ARGS__)
#define TLOGW(...) transfer_log(ANDROID_LOG_WARN, __VA_ARGS__)
#define TLOGE(...) transfer_log(ANDROID_LOG_ERROR, __VA_ARGS__)
