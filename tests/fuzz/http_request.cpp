// The HTTP request reader over a connection's bytes: the request line, the headers (host,
// languages, dates, content length), then, for a POST, the body as the page server reads and
// decodes it into form fields. The form decoder also gets the whole input as a body.

#include "FuzzSupport.h"

#include "core/Exception.h"
#include "core/MarkReader.h"
#include "web/HTTPRequest.h"
#include "web/PageServer.h"

#include <unistd.h>

namespace {

void checkForm(std::string_view body)
{
    String form = PageServer::decodeForm(body);
    FUZZ_CHECK(form.length() <= static_cast<int>(body.size()));
    FUZZ_CHECK(form.indexOf('\r') < 0);
    for (const char* name : { "password", "password2", "logLevel" }) {
        String value = formField(form, name);
        FUZZ_CHECK(value.indexOf('\n') < 0);
        FUZZ_CHECK(value.length() <= form.length());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = fuzz::memoryFile(fuzz::text(data, size));
    {
        MarkReader reader(fd, 4096);
        try {
            HTTPRequest request(reader);
            const AcceptLanguage& languages = request.acceptLanguage;
            FUZZ_CHECK(languages.count() >= 0 && languages.count() <= AcceptLanguage::maxEntries);
            for (int i = 0; i < languages.count(); ++i) {
                const AcceptLanguage::Entry& entry = languages.entry(i);
                FUZZ_CHECK(entry.quality >= 0 && entry.quality <= 100);
                FUZZ_CHECK(i == 0 || languages.entry(i - 1).quality >= entry.quality);
            }
            if (request.method.equalsIgnoreCase("POST")) {
                String body;
                for (int i = 0; i < request.contentLength; ++i) {
                    int c = reader.read();
                    if (c < 0)
                        break;
                    body.append(static_cast<char>(c));
                }
                checkForm(body.view());
            }
        } catch (const Exception& e) {
            FUZZ_CHECK(!e.getMessage().isEmpty());
        }
    }
    ::close(fd);
    checkForm(fuzz::text(data, size));
    return 0;
}
