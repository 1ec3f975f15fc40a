#pragma once

// Starts, once and for good, the threads that Qt's raster painting hands its
// work to, so that painting never needs a new thread later, when the task
// limits may leave none. False when they could not all be started.
bool StartPaintThreads();
