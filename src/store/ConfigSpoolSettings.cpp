/*
 * Answers the spool's questions about settings from the global Config. Nothing is kept here: each
 * call asks Config again, so the one shared object needs no state of its own.
 */
#include "config/Config.h"
#include "store/SpoolSettings.h"

namespace {

class ConfigSpoolSettings : public SpoolSettings {
public:
    String getValue(std::string_view name) const override { return Config::instance().getActiveValue(name); }
    int getInt(std::string_view name) const override { return Config::instance().getActiveInt(name); }
    bool getBoolean(std::string_view name) const override { return Config::instance().getActiveBoolean(name); }
    bool removeSessions() const override { return Config::instance().getRemoveSessions(); }
    int writerCount() const override { return Config::instance().getWriterCount(); }
    String writerImageFile(int writer) const override { return Config::instance().writer(writer).imageFile; }
    bool writerIsReadOnly(int writer) const override
    {
        const WriterInfo& w = Config::instance().writer(writer);
        bool reads = w.speedCD > 0 || w.speedDVD > 0;
        bool writes = w.speedCDR > 0 || w.speedCDRW > 0 || w.speedDVDR > 0 || w.speedDVDRW > 0 || w.speedDVDplusR > 0
            || w.speedDVDplusRW > 0 || w.speedDVDRAM > 0 || w.speedDVDplusRDL > 0 || w.speedDVDRDL > 0
            || w.speedBDR > 0 || w.speedBDRDL > 0 || w.speedBDRE > 0;
        // A drive with speedDVD 16 and every writing speed 0 is read-only; one with all speeds 0
        // is not, as nothing shows that it reads.
        return reads && !writes;
    }
};

} // namespace

const SpoolSettings& configSpoolSettings()
{
    // Built at the first call, once even when several threads come together; the reference stays
    // valid until the program ends.
    static const ConfigSpoolSettings settings;
    return settings;
}
