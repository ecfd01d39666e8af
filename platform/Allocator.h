#pragma once

namespace vexa {

// Called once at the start of a program, before anything large is allocated.
void tuneAllocator();

}  // namespace vexa
