// Binding the executable's own imports when it runs as a library.
#pragma once

// rundll32 loads the executable with LoadLibrary, and a loader may leave the
// import table of an image that is no DLL unbound (Wine does); every call
// into the system would then jump to garbage. Binds each entry that still
// holds its unbound value, using only memory reads until LoadLibraryA and
// GetProcAddress are found through the loader's module list. True when every
// import is bound afterwards.
bool bind_own_imports();
