// The main of the test executables whose documents are read outside the process: run again with
// the reader's private argument, the executable serves that one read, as the application does.
#include <gtest/gtest.h>

#include "agent/office/doc_reader.hpp"

int main(int argc, char** argv) {
  if (const auto served = agent::office::serve_doc_reader(argc, argv)) return *served;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
