// Process entry of the desktop application.
#include "app/runtime/app_run.hpp"

int main(int argc, char** argv) { return app::runtime::app_run(argc, argv); }
