#include "protocol/ZEDavuzov.h"

#include "core/Exception.h"
#include "daemon/Log.h"

void ZEDavuzov::serve()
{
    // Until the dispatcher is built a connection is only recorded and closed.
    Log::instance().logf(2, "ZEDavuzov::run(): no dispatcher, closing the connection from %s", m_socket->getPeerAddress().c_str());
}

void ZEDavuzov::run()
{
    try {
        serve();
    } catch (const Exception& e) {
        Log::instance().write(1, "Exception: " + e.getMessage());
    } catch (const char* text) {
        Log::instance().write(1, String("Catched: ") + text);
    } catch (const std::exception& e) {
        Log::instance().write(1, String("Exception: ") + e.what());
    }
    Log::instance().logCategoryText("terminated", "threads");
}
