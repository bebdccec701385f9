// periphtest: the factory test console of the camera board.
#include "menu.hpp"

int main()
{
    startup();
    return menu_loop();
}
