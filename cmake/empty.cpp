// The shared libraries are assembled from the folder archives; this file only
// gives CMake a source of their own.
