// corvane: a Prometheus exporter for the BMC of one server.
#include "run.h"

int main(int argc, char** argv) { return corvane::Main(argc, argv); }
