#ifndef CORVANE_RUN_H_
#define CORVANE_RUN_H_
namespace corvane {
int Main(int argc, char** argv);
}
#endif
