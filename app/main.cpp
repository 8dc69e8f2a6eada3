// The installer. It takes no command-line arguments; everything it needs is built in.
#include "app/orvex_app.h"

int main(int argc, char** argv) {
    return orvex::RunOrvexApp(argc, argv);
}
