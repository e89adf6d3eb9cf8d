// The number of logical processors this process may run on. Thread-safe.
#pragma once

namespace quillery {

// As the scheduler's affinity mask reports it; at least 1.
int NumCPU();

}  // namespace quillery
