// Boost.JSON's compiled part, built into the program: the codec needs only its parser, and the shared library
// would keep its own pages resident in the tray process.
#include <boost/json/src.hpp>
