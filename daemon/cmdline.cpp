// SPDX-License-Identifier: ISC
// The command line. Options are remembered apart from the record so that
// they can be laid over what the device and the configuration file say.
#include "velk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#ifndef VELK_VERSION
// A build that sets VELK_VERSION must give it as a quoted string literal, because --version joins
// it to "velk " by literal concatenation.
#define VELK_VERSION "0"
#endif

int TraceFlag = 1;
char devicepath[128] = "/dev/video";
char watchdogpath[128] = "/dev/watchdog";
// Both --port and the file's port key write here, and the broadcast_group check compares against
// it, so the port has to be settled before the full pass over the file.
uint16_t controlport = CONTROL_PORT;

// The values start above every character code, so getopt_long's result cannot be mistaken for a
// short option's letter. OPT_DEVICE must stay the lowest, since the default case of parseopts
// tests against it. These are codes, not bits like OPT_AFC, which go into o->given.
enum longonly {
    OPT_DEVICE = 256,
    OPT_WATCHDOG,
    OPT_LOCALIF,
    OPT_DVBIF,
    OPT_PORT,
    OPT_HELP,
    OPT_VERSION,
    OPT_NODETACH,
    OPT_CHECK,
    OPT_LISTEN,
    OPT_USER
};

// With a null flag, getopt_long returns the last column. It also takes unambiguous abbreviations,
// so a new name can make a short form that worked before ambiguous. The row of zeros ends the
// table.
static const option longopts[] = {
    {"device", required_argument, nullptr, OPT_DEVICE},
    {"watchdog-device", required_argument, nullptr, OPT_WATCHDOG},
    {"local-interface", required_argument, nullptr, OPT_LOCALIF},
    {"dvb-interface", required_argument, nullptr, OPT_DVBIF},
    {"port", required_argument, nullptr, OPT_PORT},
    {"listen", required_argument, nullptr, OPT_LISTEN},
    {"no-detach", no_argument, nullptr, OPT_NODETACH},
    {"check-config", no_argument, nullptr, OPT_CHECK},
    {"user", required_argument, nullptr, OPT_USER},
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// The defaults and ranges are written out by hand here, so a change to one in the code needs the
// same change in this text.
static const char usage[] =
    "usage: velk [-q] [-w] [-c path] [-f kHz] [-s rate] [-p 0|1] [-v 0|1] [-t 0|1]\n"
    "            [-d 0|1] [-a 0|1] [--device path] [--watchdog-device path]\n"
    "            [--local-interface name] [--dvb-interface name] [--port n] [--no-detach]\n"
    "            [--listen addr]\n"
    "       velk --check-config [-c path] [--user name]\n"
    "  -q  daemon mode: detach, report the lock to syslog every 300 s\n"
    "  -w  feed the watchdog every second\n"
    "  -c  configuration file (default /etc/velk.conf; empty: program defaults)\n"
    "  -f  frequency in kHz, 10600001 to 14499999\n"
    "  -s  symbol rate, 1500001 to 45999999\n"
    "  -p, -v, -t, -d, -a  power, polarisation, ttk, DiSEqC, AFC: 0 or 1\n"
    "  --device           receiver device (default /dev/video)\n"
    "  --watchdog-device  watchdog used with -w (default /dev/watchdog)\n"
    "  --local-interface  interface whose address filter_0 uses (default eth0)\n"
    "  --dvb-interface    interface that receives the DVB datagrams (default dvb0)\n"
    "  --port             UDP port of the control datagrams (default 1060)\n"
    "  --listen           IPv4 address of the control socket (default every address)\n"
    "  --no-detach        daemon mode without detaching, for a service manager\n"
    "  --check-config     read the configuration, print problems and settings, change\n"
    "                     nothing; exit 0 no problem, 1 problems, 2 usage error\n"
    "  --user             with --check-config as root: the user who must be able to\n"
    "                     read the files (default velk, the service's)\n"
    "Values out of range are ignored. Values given here win over the card's\n"
    "record and the configuration file.\n";

// The field is written only for 0 or 1. A refused value leaves both it and the caller's bit alone,
// so "-a 1 -a 7" still means 1.
static bool switchopt(const char *arg, uint32_t *field) {
    int32_t v = readnum(arg);
    if (v != 0 && v != 1) return false;
    *field = static_cast<uint32_t>(v);
    return true;
}

// A cut name would name another file or interface: refuse rather than guess.
static int copyarg(char *dst, size_t size, const char *arg, const char *what) {
    // The terminating zero needs a byte too: with a size of 128, 127 characters fit and 128 are
    // refused. This test is what bounds the strcpy below.
    if (strlen(arg) >= size) {
        fprintf(stderr, "velk: %s: longer than %zu characters\n", what, size - 1);
        // Set after the message, because fprintf may change errno itself.
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(dst, arg);
    return 0;
}

static int ifarg(char *dst, const char *arg, const char *what) {
    if (!*arg) {
        fprintf(stderr, "velk: %s: an interface name is needed\n", what);
        errno = EINVAL;
        return -1;
    }
    // The 16 is the size of localif, which sizeof cannot give through a pointer; a destination
    // must hold at least that many bytes, for names of up to 15 characters.
    return copyarg(dst, 16, arg, what);
}

static int portopt(const char *arg) {
    char *end;
    // strtol reports overflow through errno and never clears it, so an old error would make a good
    // number look bad.
    errno = 0;
    long v = strtol(arg, &end, 10);
    // An empty argument leaves end at arg, and "1060x" leaves it at the x. The range test keeps
    // the cast to 16 bits from losing anything.
    if (errno || end == arg || *end || v < 1 || v > 65535) {
        fprintf(stderr, "velk: --port: '%s' is not a port number from 1 to 65535\n", arg);
        errno = EINVAL;
        return -1;
    }
    controlport = static_cast<uint16_t>(v);
    return 0;
}

// Returns 0, or -1 with errno set when velk must not start.
int parseopts(int argc, char **argv, cmdopts *o) {
    int c, r = 0;
    // r is tested first, so the first fatal option ends the loop before getopt_long moves on or
    // changes errno.
    while (r == 0 && (c = getopt_long(argc, argv, "a:c:p:s:t:f:v:d:qw", longopts, nullptr)) != -1) {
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
            r = copyarg(cfgname, sizeof cfgname, optarg, "-c");
            // A named file must exist: loadcfg then tries no fallback file. An empty name still
            // gives the program defaults, as loadcfg looks at that first.
            cfgnamed = true;
            break;
        case 'q': TraceFlag = 0; break;
        case 'w': o->watchdog = true; break;
        case OPT_DEVICE:
            r = copyarg(devicepath, sizeof devicepath, optarg, "--device");
            // The path is already in place, so this bit has to reach readplaces in keep, or the
            // file's own line would overwrite it.
            o->named |= PLACE_DEVICE;
            break;
        case OPT_WATCHDOG:
            r = copyarg(watchdogpath, sizeof watchdogpath, optarg, "--watchdog-device");
            o->named |= PLACE_WATCHDOG;
            break;
        case OPT_LOCALIF:
            r = ifarg(localif, optarg, "--local-interface");
            o->named |= PLACE_LOCALIF;
            break;
        case OPT_DVBIF:
            r = ifarg(dvbif, optarg, "--dvb-interface");
            o->named |= PLACE_DVBIF;
            break;
        case OPT_PORT:
            r = portopt(optarg);
            o->named |= PLACE_PORT;
            break;
        case OPT_LISTEN:
            if (readlisten(optarg, &o->listen) < 0) {
                fprintf(stderr, "velk: --listen: '%s' is not a dotted IPv4 address\n", optarg);
                errno = EINVAL;
                r = -1;
            } else {
                // A flag of its own is needed because 0 is also a value the listen address can
                // have, its default.
                o->haslisten = true;
            }
            break;
        case OPT_NODETACH:
            TraceFlag = 0;
            o->nodetach = true;
            break;
        case OPT_CHECK: o->check = true; break;
        case OPT_USER: r = copyarg(o->user, sizeof o->user, optarg, "--user"); break;
        case OPT_HELP:
            fputs(usage, stdout);
            // A return of 0 also means carry on, so the caller has to look at done. Options after
            // this one are not read.
            o->done = true;
            return 0;
        case OPT_VERSION:
            puts("velk " VELK_VERSION);
            o->done = true;
            return 0;
        default:
            // getopt has said what was wrong. A single letter is reported and
            // passed over; a long option of velk's own that is unknown or
            // lacks its value would quietly leave a setting at its default
            // (--lisen for --listen: every address), so velk stops.
            o->unknown = true;
            // For an unknown long option optopt is 0, and for one lacking its value it is the
            // option's code, 260 for --port. A bad letter leaves the letter, 120 for -x, and
            // passes.
            if (optopt == 0 || optopt >= OPT_DEVICE) {
                fputs("velk: velk --help lists the options\n", stderr);
                o->usage = true;
                errno = EINVAL;
                r = -1;
            }
            break;
        }
    }
    // velk takes no operands: "velk --check-config bad.conf" would check
    // another file than the one meant, and "velk -q extra" start on one.
    if (r == 0 && !o->done && optind < argc) {
        // getopt_long moves operands behind the options, so in "velk extra -q" the -q has taken
        // effect before extra is reported.
        fprintf(stderr, "velk: '%s': velk takes no operands; velk --help lists the options\n",
                argv[optind]);
        o->usage = true;
        errno = EINVAL;
        r = -1;
    }
    return r;
}

// Call this after the configuration is installed: readcfg rewrites the record and installvalues
// sets listenaddr from the file, so either would undo what is laid over here.
void applyopts(const cmdopts *o, frontend *fe) {
    if (o->haslisten) listenaddr = o->listen;
    if (o->given & OPT_AFC) fe->afc = o->fe.afc;
    if (o->given & OPT_POWER) fe->power = o->fe.power;
    if (o->given & OPT_TTK) fe->ttk = o->fe.ttk;
    if (o->given & OPT_POL) fe->polarisation = o->fe.polarisation;
    if (o->given & OPT_DISEQC) fe->diseqc = o->fe.diseqc;
    if (o->given & OPT_SRATE) fe->symbolrate = o->fe.symbolrate;
    // Both frequency fields take the one value, as they do when the defaults are filled in.
    if (o->given & OPT_FREQ) fe->freq = fe->freq2 = o->fe.freq;
}
