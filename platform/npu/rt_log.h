// Logging of the reference runtime: standard error, gated by QVNN_LOG_LEVEL
// (0 silent, 1 errors, 2 warnings, 3 info, 4 and up debug).
#ifndef QVNN_REF_RT_LOG_H
#define QVNN_REF_RT_LOG_H

namespace qvnn {

enum RtLogLevel { kRtError = 1, kRtWarn = 2, kRtInfo = 3, kRtDebug = 4 };

// Reads QVNN_LOG_LEVEL again; called by qvnn_init, on the thread that sets the
// environment for the runtime.
void refreshLogLevel();
int logLevel();
void rtLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qvnn

#endif  // QVNN_REF_RT_LOG_H
