// Declares the call that path definitions of the build's own files expand to
// (see cmake/TessalyTreePaths.cmake); forced into every compilation that uses one.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
// The absolute path of `relative`, a path relative to the build folder. The
// string lives as long as the process.
const char* tessaly_tree_path(const char* relative);
#ifdef __cplusplus
}
#endif
