#pragma once

#include <string_view>

namespace quillet::test {

// Types on the test display through XTest, as a user at the keyboard would (the events come from the
// XTEST device, like our own synthesized keystrokes). Keys are named by their keysym ("Alt_R").
class XTestKeyboard {
public:
    XTestKeyboard();
    ~XTestKeyboard();
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    bool isOpen() const { return m_display != nullptr; }
    // False when the keysym has no key on this keyboard map.
    bool press(std::string_view keysym);
    bool release(std::string_view keysym);
    bool isDown(std::string_view keysym);

private:
    bool send(std::string_view keysym, bool press);
    void* m_display = nullptr;
};

} // namespace quillet::test
