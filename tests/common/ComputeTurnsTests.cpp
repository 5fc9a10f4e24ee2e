// The engines' turns on the processor: one computation at a time, whoever asks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/ComputeTurns.h"

using quillet::ComputeTurns;

TEST(ComputeTurns, OneTurnAtATime) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int turnsTaken = 0; // guarded by the turns themselves
    std::vector<std::thread> engines;
    for (int e = 0; e < 4; ++e) {
        engines.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                const ComputeTurns::Turn turn(ComputeTurns::shared());
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                ++turnsTaken;
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread& engine : engines)
        engine.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(turnsTaken, 2000);
}
