/*
 * Keeps each thread's held mutex in a thread-local pointer, through which DriverWork unlocks and
 * relocks it without an argument.
 */
#include "core/engine_turn.h"

namespace qel::engine_turn {

namespace {
thread_local constinit std::mutex* tTurn = nullptr;
}  // namespace

void hold(std::mutex& turn) {
    turn.lock();
    tTurn = &turn;
}

void release() {
    if (tTurn == nullptr) return;
    tTurn->unlock();
    tTurn = nullptr;
}

DriverWork::DriverWork() {
    // tTurn stays set, so the destructor knows what to relock.
    if (tTurn != nullptr) tTurn->unlock();
}

DriverWork::~DriverWork() {
    if (tTurn != nullptr) tTurn->lock();
}

}  // namespace qel::engine_turn
