// Process entry of the desktop application.
#include "agent/office/doc_reader.hpp"
#include "app/runtime/app_run.hpp"

int main(int argc, char** argv) {
  // Run again as the document reader child, the executable serves that one read and nothing else.
  if (const auto served = agent::office::serve_doc_reader(argc, argv)) return *served;
  return app::runtime::app_run(argc, argv);
}
