// The command line. Options are remembered apart from the record so that
// they can be laid over what the device and the configuration file say.
#include "velk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int TraceFlag = 1;

static bool switchopt(const char *arg, uint32_t *field) {
    int32_t v = readnum(arg);
    if (v != 0 && v != 1) return false;
    *field = static_cast<uint32_t>(v);
    return true;
}

// Returns 0, or -1 with errno set when velk must not start.
int parseopts(int argc, char **argv, cmdopts *o) {
    int c;
    while ((c = getopt(argc, argv, "a:c:p:s:t:f:v:d:qw")) != -1) {
        switch (c) {
        case 'a':
            if (switchopt(optarg, &o->fe.afc)) o->given |= OPT_AFC;
            break;
        case 'p':
            if (switchopt(optarg, &o->fe.power)) o->given |= OPT_POWER;
            break;
        case 't':
            if (switchopt(optarg, &o->fe.ttk)) o->given |= OPT_TTK;
            break;
        case 'v':
            if (switchopt(optarg, &o->fe.polarisation)) o->given |= OPT_POL;
            break;
        case 'd':
            if (switchopt(optarg, &o->fe.diseqc)) o->given |= OPT_DISEQC;
            break;
        case 's':
            if (setsymbolrate(o->fe, readnum(optarg))) o->given |= OPT_SRATE;
            break;
        case 'f':
            if (setfreq(o->fe, readnum(optarg))) o->given |= OPT_FREQ;
            break;
        case 'c':
            // A cut path would name another file: refuse rather than guess.
            if (strlen(optarg) >= sizeof cfgname) {
                fprintf(stderr, "velk: -c: path longer than %zu characters\n", sizeof cfgname - 1);
                errno = ENAMETOOLONG;
                return -1;
            }
            strcpy(cfgname, optarg);
            break;
        case 'q': TraceFlag = 0; break;
        case 'w': o->watchdog = true; break;
        default: break; // getopt has said what was wrong
        }
    }
    return 0;
}

void applyopts(const cmdopts *o, frontend *fe) {
    if (o->given & OPT_AFC) fe->afc = o->fe.afc;
    if (o->given & OPT_POWER) fe->power = o->fe.power;
    if (o->given & OPT_TTK) fe->ttk = o->fe.ttk;
    if (o->given & OPT_POL) fe->polarisation = o->fe.polarisation;
    if (o->given & OPT_DISEQC) fe->diseqc = o->fe.diseqc;
    if (o->given & OPT_SRATE) fe->symbolrate = o->fe.symbolrate;
    if (o->given & OPT_FREQ) fe->freq = fe->freq2 = o->fe.freq;
}
