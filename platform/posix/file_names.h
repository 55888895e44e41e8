// Files by name: what the layer's moves, deletes and fresh files share.
#pragma once

#include <string>

// The directory that holds Name: "." for a bare name, "/" at the root.
std::string DirectoryOf(const char* Name);
