// The version text that tools find in the library file (strings | grep "vazorerod version").
__attribute__((used)) static const char kVersion[] =
    "vazorerod version: 1.5.0 (reference cpu runtime, model format 1)";
