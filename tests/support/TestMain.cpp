#include <gtest/gtest.h>

#ifdef QUILLET_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

// Every test binary runs inside one application object, so that coroutines, timers and queued calls
// have an event loop to run on (tests spin it through quillet::test::runTask).
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
