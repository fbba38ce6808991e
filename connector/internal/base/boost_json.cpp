// Boost.JSON's compiled part, built into the program: the parser needs only its error codes and its
// stack, and the shared library would cost its own relocated and data pages in every process.
#include <boost/json/src.hpp>
