// The command-line client's entry point; everything else lives in Plinth.cpp.
#include "client/Plinth.h"

int main(int argc, char** argv)
{
    return Plinth::run(argc, argv);
}
