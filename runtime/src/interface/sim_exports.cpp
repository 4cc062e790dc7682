// The shared library's own translation unit. The exported entry points live in
// the runtime library (sim_loader_interface.cpp) and are pulled in whole; this
// file only gives the target a source of its own.
