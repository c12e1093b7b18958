// The translation unit that builds the tree's precompiled headers (see
// cmake/project_options.cmake); it has no code of its own.
