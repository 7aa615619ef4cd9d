/*
 * Runs the dispatcher for one connection and logs the exceptions it throws.
 */
#include "protocol/ZEDavuzov.h"

#include "core/Exception.h"
#include "log/Log.h"
#include "protocol/HTTPServer.h"

void ZEDavuzov::serve()
{
    // The place moves into the dispatcher, which frees it there; serve is therefore good for one
    // call per object.
    HTTPServer(*m_socket, std::move(m_place)).run();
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
