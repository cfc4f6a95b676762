// The version text that tools find in the library file (strings | grep "qvnnmrt version").
__attribute__((used)) static const char kVersion[] =
    "qvnnmrt version: 1.5.0 (reference cpu runtime, model format 1)";
