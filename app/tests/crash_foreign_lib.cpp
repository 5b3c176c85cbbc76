// A module that is not the program: its own thread faults, so no frame of the program is on the
// faulting stack. Loaded only by the crash tests' faulting program.
#include <pthread.h>

namespace {

void* faultingThread(void*) {
    *static_cast<volatile int*>(nullptr) = 1;
    return nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void crash_foreign_start() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, faultingThread, nullptr) == 0) {
        pthread_join(thread, nullptr);
    }
}
