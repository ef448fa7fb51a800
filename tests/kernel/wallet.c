/* A Korvel02 made by the kernel, for the tests on the real HID stack.
 *
 *   korvel-wallet uhid               a UHID device (bus USB, 03eb:2403, "Korvel02")
 *   korvel-wallet gadget DEVICE      the device side of a USB HID gadget (/dev/hidg0)
 *   korvel-wallet descriptor         writes the report descriptor, for the gadget's configfs
 *
 * The wallet speaks as much FIDO U2F HID as the checks use: PING echoes its payload,
 * WINK answers empty, INIT answers the nonce with a fresh channel id, MSG answers the
 * U2F_VERSION request with "U2F_V2" and status 9000. After SIGUSR1 it answers slowly, each
 * answer held for 10 s. It prints "ready" once the device exists and "holding" for each
 * answer it holds back, one line each on standard output. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum {
    PACKET = 64,
    INIT_DATA = PACKET - 7,
    CONT_DATA = PACKET - 5,
    MAX_PAYLOAD = INIT_DATA + 128 * CONT_DATA, /* 7609 */
    MAX_PACKETS = 129,
    SLOW_MS = 10000,
};

enum { CMD_PING = 0x81, CMD_MSG = 0x83, CMD_INIT = 0x86, CMD_WINK = 0x88, CMD_ERROR = 0xBF };
enum { ERR_INVALID_CMD = 0x01, ERR_INVALID_LEN = 0x03, ERR_INVALID_SEQ = 0x04 };

/* FIDO usage page, one 64-byte input and one 64-byte output report, no report id. */
static const uint8_t report_descriptor[] = {
    0x06, 0xD0, 0xF1, /* usage page (FIDO alliance) */
    0x09, 0x01,       /* usage (U2F authenticator) */
    0xA1, 0x01,       /* collection (application) */
    0x09, 0x20,       /*   usage (input report data) */
    0x15, 0x00,       /*   logical minimum 0 */
    0x26, 0xFF, 0x00, /*   logical maximum 255 */
    0x75, 0x08,       /*   report size 8 */
    0x95, 0x40,       /*   report count 64 */
    0x81, 0x02,       /*   input (data, variable, absolute) */
    0x09, 0x21,       /*   usage (output report data) */
    0x15, 0x00,       /*   logical minimum 0 */
    0x26, 0xFF, 0x00, /*   logical maximum 255 */
    0x75, 0x08,       /*   report size 8 */
    0x95, 0x40,       /*   report count 64 */
    0x91, 0x02,       /*   output (data, variable, absolute) */
    0xC0,             /* end collection */
};

static void die(const char* what) {
    fprintf(stderr, "korvel-wallet: %s: %s\n", what, strerror(errno));
    exit(1);
}

static int64_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* ---- U2F HID framing ---- */

struct message {
    uint8_t packets[MAX_PACKETS][PACKET];
    int count;
};

static void frame(const uint8_t cid[4], uint8_t cmd, const uint8_t* payload, size_t length, struct message* out) {
    memset(out, 0, sizeof *out);
    uint8_t* first = out->packets[0];
    memcpy(first, cid, 4);
    first[4] = cmd;
    first[5] = (uint8_t)(length >> 8);
    first[6] = (uint8_t)length;
    size_t done = length < INIT_DATA ? length : INIT_DATA;
    memcpy(first + 7, payload, done);
    out->count = 1;
    for (uint8_t seq = 0; done < length; ++seq) {
        uint8_t* next = out->packets[out->count++];
        memcpy(next, cid, 4);
        next[4] = seq;
        size_t n = length - done < CONT_DATA ? length - done : CONT_DATA;
        memcpy(next + 5, payload + done, n);
        done += n;
    }
}

/* ---- the wallet ---- */

struct request {
    int active;
    uint8_t cid[4];
    uint8_t cmd;
    size_t length, have;
    uint8_t next_seq;
    uint8_t data[MAX_PAYLOAD];
};

/* Answers in the order they were made; each goes out when it is due. */
struct answer {
    struct message message;
    int64_t due_ms;
    struct answer* next;
};

struct wallet {
    int fd;
    int uhid; /* 1: fd is /dev/uhid, 0: fd is a gadget's /dev/hidgN */
    struct request request;
    uint32_t last_channel;
    struct answer *first, *last;
};

static volatile sig_atomic_t slow;
static void on_slow(int sig) {
    (void)sig;
    slow = 1;
}

static void queue_answer(struct wallet* w, const uint8_t cid[4], uint8_t cmd, const uint8_t* payload, size_t length) {
    struct answer* a = calloc(1, sizeof *a);
    if (!a) die("calloc");
    frame(cid, cmd, payload, length, &a->message);
    a->due_ms = now_ms() + (slow ? SLOW_MS : 0);
    if (slow) {
        printf("holding\n");
        fflush(stdout);
    }
    if (w->last)
        w->last->next = a;
    else
        w->first = a;
    w->last = a;
}

static void queue_error(struct wallet* w, const uint8_t cid[4], uint8_t code) {
    queue_answer(w, cid, CMD_ERROR, &code, 1);
}

static void answer_request(struct wallet* w) {
    struct request* r = &w->request;
    r->active = 0;
    switch (r->cmd) {
        case CMD_PING: queue_answer(w, r->cid, r->cmd, r->data, r->length); return;
        case CMD_WINK: queue_answer(w, r->cid, r->cmd, NULL, 0); return;
        case CMD_INIT: {
            if (r->length != 8) {
                queue_error(w, r->cid, ERR_INVALID_LEN);
                return;
            }
            uint8_t reply[17];
            memcpy(reply, r->data, 8);
            uint32_t channel = ++w->last_channel;
            for (int i = 0; i < 4; ++i) reply[8 + i] = (uint8_t)(channel >> (24 - 8 * i));
            const uint8_t version_and_capabilities[] = {2, 1, 5, 0, 0x01}; /* protocol 2, 1.5.0, can wink */
            memcpy(reply + 12, version_and_capabilities, 5);
            queue_answer(w, r->cid, r->cmd, reply, sizeof reply);
            return;
        }
        case CMD_MSG: {
            static const uint8_t wrong_length[] = {0x67, 0x00}, unsupported[] = {0x6D, 0x00};
            static const uint8_t version[] = {'U', '2', 'F', '_', 'V', '2', 0x90, 0x00};
            if (r->length < 4) /* no instruction byte to act on */
                queue_answer(w, r->cid, r->cmd, wrong_length, sizeof wrong_length);
            else if (r->data[1] != 0x03) /* only U2F_VERSION */
                queue_answer(w, r->cid, r->cmd, unsupported, sizeof unsupported);
            else
                queue_answer(w, r->cid, r->cmd, version, sizeof version);
            return;
        }
        default: queue_error(w, r->cid, ERR_INVALID_CMD);
    }
}

static void take(struct request* r, const uint8_t* from, size_t available) {
    size_t n = r->length - r->have < available ? r->length - r->have : available;
    memcpy(r->data + r->have, from, n);
    r->have += n;
}

static void on_packet(struct wallet* w, const uint8_t packet[PACKET]) {
    struct request* r = &w->request;
    if (packet[4] < 0x80) {
        /* A continuation packet belongs to the request under way, if any. */
        if (!r->active || memcmp(packet, r->cid, 4) != 0) return;
        if (packet[4] != r->next_seq) {
            r->active = 0;
            queue_error(w, packet, ERR_INVALID_SEQ);
            return;
        }
        ++r->next_seq;
        take(r, packet + 5, CONT_DATA);
    } else {
        size_t length = ((size_t)packet[5] << 8) | packet[6];
        r->active = 0;
        if (length > MAX_PAYLOAD) {
            queue_error(w, packet, ERR_INVALID_LEN);
            return;
        }
        memcpy(r->cid, packet, 4);
        r->cmd = packet[4];
        r->length = length;
        r->have = 0;
        r->next_seq = 0;
        r->active = 1;
        take(r, packet + 7, INIT_DATA);
    }
    if (r->have == r->length) answer_request(w);
}

/* ---- the two ways the kernel makes the device ---- */

static void send_packet(struct wallet* w, const uint8_t packet[PACKET]) {
    if (w->uhid) {
        struct uhid_event ev;
        memset(&ev, 0, sizeof ev);
        ev.type = UHID_INPUT2;
        ev.u.input2.size = PACKET;
        memcpy(ev.u.input2.data, packet, PACKET);
        if (write(w->fd, &ev, sizeof ev) != (ssize_t)sizeof ev) die("write UHID_INPUT2");
    } else if (write(w->fd, packet, PACKET) != PACKET) {
        die("write gadget report");
    }
}

/* One event from the kernel; a written output report goes to the wallet. */
static void receive(struct wallet* w) {
    if (w->uhid) {
        struct uhid_event ev;
        ssize_t n = read(w->fd, &ev, sizeof ev);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            die("read /dev/uhid");
        }
        if (ev.type != UHID_OUTPUT) return;
        /* hidraw hands the report over with its report id (0 for a device without numbered
         * reports) in front. */
        const uint8_t* data = ev.u.output.data;
        size_t size = ev.u.output.size;
        if (size == PACKET + 1 && data[0] == 0) ++data, --size;
        uint8_t packet[PACKET] = {0};
        memcpy(packet, data, size < PACKET ? size : PACKET);
        on_packet(w, packet);
    } else {
        uint8_t packet[PACKET] = {0};
        ssize_t n = read(w->fd, packet, sizeof packet);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            die("read gadget report");
        }
        on_packet(w, packet);
    }
}

static void create_uhid(struct wallet* w) {
    /* UHID queues at most 32 events for its reader and drops further output reports, where a
     * USB device would hold the host off until it has taken the last one. Running first
     * whenever a report is queued takes each one at once, as a device's endpoint would. */
    const struct sched_param first = {.sched_priority = 1};
    if (sched_setscheduler(0, SCHED_FIFO, &first) != 0) die("sched_setscheduler");
    w->fd = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (w->fd < 0) die("open /dev/uhid");
    w->uhid = 1;
    struct uhid_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = UHID_CREATE2;
    strcpy((char*)ev.u.create2.name, "Korvel02");
    strcpy((char*)ev.u.create2.uniq, "KV-UHID-0001"); /* the serial number, as HID_UNIQ */
    ev.u.create2.rd_size = sizeof report_descriptor;
    ev.u.create2.bus = 0x03; /* BUS_USB */
    ev.u.create2.vendor = 0x03EB;
    ev.u.create2.product = 0x2403;
    memcpy(ev.u.create2.rd_data, report_descriptor, sizeof report_descriptor);
    if (write(w->fd, &ev, sizeof ev) != (ssize_t)sizeof ev) die("write UHID_CREATE2");
}

/* Sends one answer at the pace of a full-speed USB device, which sends at most one input
 * report per millisecond, when the host polls its interrupt endpoint. dummy_hcd ignores the
 * endpoint's interval and UHID has none, while hidraw keeps only 64 reports for each reader
 * and drops the rest: without the pace a long answer outruns a reader in the emulated guest. */
static void send_answer(struct wallet* w, const struct message* m) {
    struct timespec slot;
    clock_gettime(CLOCK_MONOTONIC, &slot);
    for (int i = 0; i < m->count; ++i) {
        if (i > 0) {
            slot.tv_nsec += 1000000;
            if (slot.tv_nsec >= 1000000000) slot.tv_sec += 1, slot.tv_nsec -= 1000000000;
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &slot, NULL) == EINTR) {}
        }
        send_packet(w, m->packets[i]);
    }
}

static int serve(struct wallet* w) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_slow; /* no SA_RESTART: a signal ends the wait in poll */
    sigaction(SIGUSR1, &action, NULL);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        int timeout = -1;
        if (w->first) {
            int64_t left = w->first->due_ms - now_ms();
            timeout = left > 0 ? (int)left : 0;
        }
        struct pollfd p = {.fd = w->fd, .events = POLLIN};
        int ready = poll(&p, 1, timeout);
        if (ready < 0 && errno != EINTR) die("poll");
        if (ready > 0) {
            if (p.revents & (POLLERR | POLLHUP)) return 0;
            receive(w);
        }
        while (w->first && w->first->due_ms <= now_ms()) {
            struct answer* a = w->first;
            send_answer(w, &a->message);
            w->first = a->next;
            if (!w->first) w->last = NULL;
            free(a);
        }
    }
}

int main(int argc, char** argv) {
    static struct wallet w; /* large: the request buffer and the answers' packets */
    if (argc == 2 && strcmp(argv[1], "uhid") == 0) {
        create_uhid(&w);
        return serve(&w);
    }
    if (argc == 3 && strcmp(argv[1], "gadget") == 0) {
        w.fd = open(argv[2], O_RDWR | O_CLOEXEC);
        if (w.fd < 0) die(argv[2]);
        return serve(&w);
    }
    if (argc == 2 && strcmp(argv[1], "descriptor") == 0) {
        return fwrite(report_descriptor, sizeof report_descriptor, 1, stdout) == 1 ? 0 : 1;
    }
    fprintf(stderr, "usage: korvel-wallet uhid | gadget DEVICE | descriptor\n");
    return 2;
}
