// Exported for hosts that look the symbol up; it has nothing to do.
extern "C" __attribute__((visibility("default"))) void registerWindowDelegateVulkan() {}
