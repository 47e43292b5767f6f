// Allocation of the records handed to the SAP host: the C heap (the host's records are freed with
// free by whichever library owns them), with a fault-injection seam so that tests can make the
// n-th allocation fail and prove that every builder leaves a record its free function can release.
#pragma once

#include <cstddef>

// Zero-filled allocation; NULL on failure.
void* VsaCalloc(size_t count, size_t size);
// realloc; NULL on failure (the old block stays valid).
void* VsaRealloc(void* block, size_t size);
// Copy of a text; NULL for a NULL text or on failure.
char* VsaStrdup(const char* text);

// Test seam: the allocation after `n` more successful ones fails (n = 0: the next one); -1 never.
void VsaFailAllocationAfter(int n);
