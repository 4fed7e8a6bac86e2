// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbus-call-queue.h"

#include "dbus-auth.h"
#include "dbus-trim.h"
#include "glib-ptr.h"
#include "kvconf-error.h"
#include "kvconf-log.h"

#include <memory>
#include <string.h>
#include <sys/mman.h>
#include <utility>

namespace
{

// Calls that expect no reply are bounded by nothing but the memory they
// take, and dropping one owes nobody an answer: a sender, and a user, may
// have this many waiting; more are dropped as they come.
constexpr guint MAX_NO_REPLY_PER_SENDER = 8;
constexpr guint MAX_NO_REPLY_PER_USER = 32;

// What a held call costs beyond its bytes: its record, its sender's name, the
// queues' links. Counted so that many small calls are bounded too.
constexpr gsize CALL_OVERHEAD_BYTES = 256;

constexpr char BUS_NAME[] = "org.freedesktop.DBus";
constexpr char LIMITS_EXCEEDED[] = "org.freedesktop.DBus.Error.LimitsExceeded";

constexpr gsize TRIM_AFTER_HELD_BYTES = 4 * 1024 * 1024;

// A turn serves at most this many calls, so that a sender with many allowed
// calls waiting holds the others up for a bounded while.
constexpr guint MAX_TURN_CALLS = 64;

struct CallSender;

} // namespace

namespace
{

// A large call's bytes are mapped on their own, so that they go back to the
// system as soon as the call is done with, refused or served, and never
// leave the heap larger than it was.
constexpr gsize MAPPED_CALL_BYTES = 1024 * 1024;

guint8 *allocate_call_data(gsize size)
{
    if (size < MAPPED_CALL_BYTES)
        return static_cast<guint8 *>(g_malloc(size));
    void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return data == MAP_FAILED ? nullptr : static_cast<guint8 *>(data);
}

void free_call_data(guint8 *data, gsize size)
{
    if (!data)
        return;
    if (size < MAPPED_CALL_BYTES)
        g_free(data);
    else
        munmap(data, size);
}

} // namespace

struct KvconfDbusCall {
    CallSender *sender = nullptr;
    guint32 serial = 0;
    gboolean no_reply = FALSE;
    guint route = 0; // in the queue's routes
    guint64 seq = 0; // the calls admitted before it, and it
    gsize size = 0;
    guint8 *data = nullptr;
    gboolean received = FALSE;

    ~KvconfDbusCall() { free_call_data(data, size); }
};

namespace
{

struct CallUser;

struct CallSender {
    kvconf::GUniquePtr<char> name;
    GQueue calls = G_QUEUE_INIT; // KvconfDbusCall *, oldest first
    gsize held_bytes = 0;
    guint n_no_reply = 0; // of the calls held, those that expect no reply
    // Known once the bus has said whose connection it is; until then its
    // calls wait.
    CallUser *user = nullptr;
    // The bus no longer knows it: its calls are dropped as they are all there.
    gboolean gone = FALSE;
    GList ready_link = {}; // in its user's ready senders while its oldest call may be served
    gboolean ready = FALSE;
};

// The senders of one uid: users take turns, and within a user its senders do,
// so that a user gains nothing by spreading calls over many connections.
struct CallUser {
    guint32 uid = 0;
    // Its last check refused it: it waits while another user has a call
    // that may be served.
    gboolean refused = FALSE;
    guint n_senders = 0;
    guint n_no_reply = 0;
    GQueue ready_senders = G_QUEUE_INIT; // CallSender *, in turn
    GList ready_link = {};               // in the queue's ready users while it has one
    gboolean ready = FALSE;
};

gsize cost_of(const KvconfDbusCall *call)
{
    return call->size + CALL_OVERHEAD_BYTES;
}

struct Route {
    kvconf::GUniquePtr<char> member;
    kvconf::GUniquePtr<char> signature;
    kvconf::GUniquePtr<char> action;
    // A check of the action allowed the sender in this turn; main thread
    // only.
    gboolean allowed = FALSE;
};

} // namespace

struct KvconfDbusCallQueue {
    KvconfDbusHandFunc hand = nullptr;
    gpointer hand_data = nullptr;

    GMutex mutex;
    // Set while serving; read by the worker thread under the mutex.
    kvconf::GRefPtr<GDBusConnection> connection;
    kvconf::GUniquePtr<char> object_path;
    kvconf::GUniquePtr<char> interface_name;
    kvconf::GUniquePtr<char> action_namespace;
    Route *routes = nullptr;
    guint n_routes = 0;
    guint filter_id = 0;

    GHashTable *senders = nullptr; // name -> CallSender *
    GHashTable *users = nullptr;   // uid -> CallUser *
    GQueue ready = G_QUEUE_INIT;   // CallUser *, in turn
    // The uids the bus gave for senders, kept while few: a sender's name is
    // never given to another connection.
    GHashTable *uids = nullptr; // name -> uid + 1
    GCancellable *lookups = nullptr;
    gsize held_bytes = 0;
    guint64 n_admitted = 0;
    // The sender whose turn it is, the last call the turn may serve, and the
    // calls it has served.
    kvconf::GUniquePtr<char> turn_sender;
    guint64 turn_last = 0;
    guint turn_calls = 0;
    // The most held since the heap was last trimmed.
    gsize held_peak = 0;
    // The sender that holds the most, unless dirty.
    CallSender *largest = nullptr;
    gboolean largest_dirty = FALSE;
    guint n_refused = 0;

    // The call handed to GDBus and not yet answered.
    gboolean busy = FALSE;
    kvconf::GUniquePtr<char> busy_sender;
    guint32 busy_serial = 0;
    gboolean busy_no_reply = FALSE;
    guint32 busy_uid = 0;
    // That call, decoded, until GDBus has read its stand-in; read by the
    // worker thread under the mutex.
    kvconf::GRefPtr<GDBusMessage> handed;

    gboolean serve_scheduled = FALSE;
    GSource *serve_source = nullptr;
};

namespace
{

void free_user(gpointer data)
{
    delete static_cast<CallUser *>(data);
}

void free_sender(gpointer data)
{
    auto *sender = static_cast<CallSender *>(data);
    while (auto *call = static_cast<KvconfDbusCall *>(g_queue_pop_head(&sender->calls)))
        delete call;
    delete sender;
}

void make_user_ready(KvconfDbusCallQueue *queue, CallUser *user)
{
    if (user->ready || g_queue_is_empty(&user->ready_senders))
        return;
    user->ready = TRUE;
    user->ready_link.data = user;
    g_queue_push_tail_link(&queue->ready, &user->ready_link);
}

void make_user_unready(KvconfDbusCallQueue *queue, CallUser *user)
{
    if (!user->ready)
        return;
    g_queue_unlink(&queue->ready, &user->ready_link);
    user->ready = FALSE;
}

void make_ready(KvconfDbusCallQueue *queue, CallSender *sender)
{
    if (sender->ready || !sender->user)
        return;
    sender->ready = TRUE;
    sender->ready_link.data = sender;
    g_queue_push_tail_link(&sender->user->ready_senders, &sender->ready_link);
    make_user_ready(queue, sender->user);
}

void make_unready(KvconfDbusCallQueue *queue, CallSender *sender)
{
    if (!sender->ready)
        return;
    g_queue_unlink(&sender->user->ready_senders, &sender->ready_link);
    sender->ready = FALSE;
    if (g_queue_is_empty(&sender->user->ready_senders))
        make_user_unready(queue, sender->user);
}

void attach_user(KvconfDbusCallQueue *queue, CallSender *sender, guint32 uid)
{
    auto *user = static_cast<CallUser *>(g_hash_table_lookup(queue->users, GUINT_TO_POINTER(uid)));
    if (!user) {
        user = new CallUser;
        user->uid = uid;
        g_hash_table_insert(queue->users, GUINT_TO_POINTER(uid), user);
    }
    user->n_senders++;
    user->n_no_reply += sender->n_no_reply;
    sender->user = user;
    auto *oldest = static_cast<KvconfDbusCall *>(g_queue_peek_head(&sender->calls));
    if (oldest && oldest->received)
        make_ready(queue, sender);
}

void detach_user(KvconfDbusCallQueue *queue, CallSender *sender)
{
    CallUser *user = sender->user;
    if (!user)
        return;
    make_unready(queue, sender);
    sender->user = nullptr;
    user->n_no_reply -= sender->n_no_reply;
    if (--user->n_senders == 0)
        g_hash_table_remove(queue->users, GUINT_TO_POINTER(user->uid));
}

// A sender with nothing held is forgotten, so that senders that come and go
// cost nothing once their calls are done.
void forget_if_idle(KvconfDbusCallQueue *queue, CallSender *sender)
{
    if (!g_queue_is_empty(&sender->calls))
        return;
    if (queue->largest == sender) {
        queue->largest = nullptr;
        queue->largest_dirty = TRUE;
    }
    detach_user(queue, sender);
    g_hash_table_remove(queue->senders, sender->name.get());
}

// Removes call from its sender's calls and from the bytes held.
void unhold(KvconfDbusCallQueue *queue, KvconfDbusCall *call)
{
    CallSender *sender = call->sender;
    if (call->no_reply) {
        sender->n_no_reply--;
        if (sender->user)
            sender->user->n_no_reply--;
    }
    g_queue_remove(&sender->calls, call);
    sender->held_bytes -= cost_of(call);
    queue->held_bytes -= cost_of(call);
    if (queue->largest == sender)
        queue->largest_dirty = TRUE;
}

// Logged at the first and then at every doubling, so that a flood of them
// cannot flood the log.
void log_refused(KvconfDbusCallQueue *queue, const char *sender, gsize size)
{
    queue->n_refused++;
    if ((queue->n_refused & (queue->n_refused - 1)) == 0) {
        kvconf_detail("%s%s: Refused a call of %" G_GSIZE_FORMAT
                      " bytes from %s: the calls waiting for the service hold %" G_GSIZE_FORMAT
                      " bytes (%u refused so far)",
                      KVCONF_LOG_PREFIX, "admit_call", size, sender, queue->held_bytes,
                      queue->n_refused);
    }
}

// Logged as refusals are.
void drop_no_reply(KvconfDbusCallQueue *queue, const char *sender, gsize size)
{
    queue->n_refused++;
    if ((queue->n_refused & (queue->n_refused - 1)) == 0) {
        kvconf_detail("%s%s: Dropped a call of %" G_GSIZE_FORMAT
                      " bytes from %s that expects no reply: its sender has enough of them "
                      "waiting (%u refused so far)",
                      KVCONF_LOG_PREFIX, "admit_call", size, sender, queue->n_refused);
    }
}

void refuse(KvconfDbusCallQueue *queue, const char *sender, guint32 serial, gboolean no_reply,
            gsize size)
{
    log_refused(queue, sender, size);
    if (!no_reply)
        kvconf_dbus_reply_error(queue->connection.get(), sender, serial, LIMITS_EXCEEDED,
                                "Too many calls are waiting for the service; try again later");
}

// The sender that holds the most, counting extra for the one that asks, which
// wins a tie. Under a flood the one that asks is most often the largest
// already, which the kept largest tells without looking at every sender.
CallSender *largest_holder(KvconfDbusCallQueue *queue, CallSender *asking, gsize extra)
{
    if (queue->largest_dirty) {
        queue->largest = nullptr;
        GHashTableIter iter;
        gpointer value;
        g_hash_table_iter_init(&iter, queue->senders);
        while (g_hash_table_iter_next(&iter, nullptr, &value)) {
            auto *sender = static_cast<CallSender *>(value);
            if (!queue->largest || sender->held_bytes > queue->largest->held_bytes)
                queue->largest = sender;
        }
        queue->largest_dirty = FALSE;
    }
    CallSender *largest = queue->largest;
    if (!largest || asking->held_bytes + extra >= largest->held_bytes)
        return asking;
    return largest;
}

const Route *route_of(const KvconfDbusCallQueue *queue, const KvconfDbusHeader *header)
{
    if (!queue->object_path || header->type != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(header->path, queue->object_path.get()) != 0 ||
        g_strcmp0(header->interface, queue->interface_name.get()) != 0 || !header->member)
        return nullptr;
    for (guint i = 0; i < queue->n_routes; i++) {
        const Route &route = queue->routes[i];
        if (strcmp(route.member.get(), header->member) == 0 &&
            strcmp(route.signature.get(), header->signature) == 0)
            return &route;
    }
    return nullptr;
}

void schedule_serving_locked(KvconfDbusCallQueue *queue);

constexpr guint MAX_KNOWN_UIDS = 4096;

struct UidLookup {
    KvconfDbusCallQueue *queue;
    kvconf::GUniquePtr<char> name;
};

// Drops the calls of a sender that has gone which are all there, and the
// sender once it has none.
void drop_received_calls(KvconfDbusCallQueue *queue, CallSender *sender)
{
    for (GList *link = sender->calls.head; link;) {
        auto *call = static_cast<KvconfDbusCall *>(link->data);
        link = link->next;
        if (!call->received)
            continue;
        unhold(queue, call);
        delete call;
    }
    forget_if_idle(queue, sender);
}

// In GDBus's worker thread, which asked.
void on_uid_looked_up(GObject *source, GAsyncResult *result, gpointer data)
{
    std::unique_ptr<UidLookup> lookup(static_cast<UidLookup *>(data));
    kvconf::GUniqueOutPtr<GError> error;
    kvconf::GUniquePtr<GVariant> reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.outPtr()));
    // The queue stopped serving, and may be gone.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;

    KvconfDbusCallQueue *queue = lookup->queue;
    g_mutex_lock(&queue->mutex);
    auto *sender =
        static_cast<CallSender *>(g_hash_table_lookup(queue->senders, lookup->name.get()));
    if (reply) {
        guint32 uid;
        g_variant_get(reply.get(), "(u)", &uid);
        if (g_hash_table_size(queue->uids) >= MAX_KNOWN_UIDS)
            g_hash_table_remove_all(queue->uids);
        g_hash_table_insert(queue->uids, g_strdup(lookup->name.get()), GUINT_TO_POINTER(uid + 1));
        if (sender && !sender->user)
            attach_user(queue, sender, uid);
        schedule_serving_locked(queue);
    } else if (sender && !sender->user) {
        // A sender that has gone is owed nothing. The call still being read
        // is the filter's until it is all there, and goes then.
        sender->gone = TRUE;
        drop_received_calls(queue, sender);
    }
    g_mutex_unlock(&queue->mutex);
}

// Asks the bus whose connection sender is, over the connection polkitd is
// asked over, whose queue at the bus callers cannot fill.
void look_up_uid(KvconfDbusCallQueue *queue, CallSender *sender)
{
    gpointer known = g_hash_table_lookup(queue->uids, sender->name.get());
    if (known) {
        attach_user(queue, sender, GPOINTER_TO_UINT(known) - 1);
        return;
    }
    GDBusConnection *connection = kvconf_dbus_auth_connection();
    if (!connection)
        connection = queue->connection.get();
    auto *lookup = new UidLookup{queue, kvconf::GUniquePtr<char>(g_strdup(sender->name.get()))};
    g_dbus_connection_call(connection, BUS_NAME, "/org/freedesktop/DBus", BUS_NAME,
                           "GetConnectionUnixUser", g_variant_new("(s)", sender->name.get()),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, queue->lookups,
                           on_uid_looked_up, lookup);
}

// Whether message is the stand-in of call: its header, and no body.
gboolean stands_in_for(GDBusMessage *message, GDBusMessage *call)
{
    return g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
           !g_dbus_message_get_body(message) &&
           g_dbus_message_get_serial(message) == g_dbus_message_get_serial(call) &&
           g_strcmp0(g_dbus_message_get_sender(message), g_dbus_message_get_sender(call)) == 0 &&
           g_strcmp0(g_dbus_message_get_path(message), g_dbus_message_get_path(call)) == 0 &&
           g_strcmp0(g_dbus_message_get_interface(message), g_dbus_message_get_interface(call)) ==
               0 &&
           g_strcmp0(g_dbus_message_get_member(message), g_dbus_message_get_member(call)) == 0;
}

// GDBus's worker thread. When the bus says that a sender has gone, which it
// does after every message of the sender's, the calls it left waiting are
// dropped: a check of each would only keep polkitd and the bus busy, and fail.
// The bus drops the signal while its queue for the service is full; those
// calls are then checked as they come.
void note_owner_change(KvconfDbusCallQueue *queue, GDBusMessage *message)
{
    GVariant *body = g_dbus_message_get_body(message);
    if (g_strcmp0(g_dbus_message_get_sender(message), BUS_NAME) != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), BUS_NAME) != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") != 0 || !body ||
        !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
        return;
    const char *name, *old_owner, *new_owner;
    g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (name[0] != ':' || new_owner[0] != '\0')
        return;
    g_mutex_lock(&queue->mutex);
    g_hash_table_remove(queue->uids, name);
    auto *sender = static_cast<CallSender *>(g_hash_table_lookup(queue->senders, name));
    if (sender) {
        make_unready(queue, sender);
        sender->gone = TRUE;
        drop_received_calls(queue, sender);
    }
    g_mutex_unlock(&queue->mutex);
}

// Asks the bus for, or no longer for, every name's changes, of which
// note_owner_change() picks out the senders that have gone. Without them the
// calls of a sender that has gone are checked, and fail, as they come.
void match_owner_changes(GDBusConnection *connection, const char *method)
{
    g_dbus_connection_call(connection, BUS_NAME, "/org/freedesktop/DBus", BUS_NAME, method,
                           g_variant_new("(s)", "type='signal',sender='org.freedesktop.DBus',"
                                                "interface='org.freedesktop.DBus',"
                                                "member='NameOwnerChanged'"),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// GDBus's worker thread. An incoming stand-in gives way to the call handed
// on. Outgoing, the reply to that call lets the next one go. A call that
// expected no reply was handed on as one that does, so that its end is seen;
// that reply goes nowhere.
GDBusMessage *on_message(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                         gpointer user_data)
{
    auto *queue = static_cast<KvconfDbusCallQueue *>(user_data);
    if (incoming) {
        if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL) {
            note_owner_change(queue, message);
            return message;
        }
        g_mutex_lock(&queue->mutex);
        GDBusMessage *call = queue->handed && stands_in_for(message, queue->handed.get())
                                 ? queue->handed.release()
                                 : nullptr;
        g_mutex_unlock(&queue->mutex);
        if (!call)
            return message;
        g_object_unref(message);
        return call;
    }
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)
        return message;

    gboolean drop = FALSE;
    g_mutex_lock(&queue->mutex);
    if (queue->busy && g_dbus_message_get_reply_serial(message) == queue->busy_serial &&
        g_strcmp0(g_dbus_message_get_destination(message), queue->busy_sender.get()) == 0) {
        drop = queue->busy_no_reply;
        queue->busy = FALSE;
        queue->busy_sender.reset();
        schedule_serving_locked(queue);
    }
    g_mutex_unlock(&queue->mutex);
    if (drop) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

// The first user in turn whose last check did not refuse it, or else the
// first in turn.
CallUser *next_user(KvconfDbusCallQueue *queue)
{
    for (GList *link = queue->ready.head; link; link = link->next) {
        auto *user = static_cast<CallUser *>(link->data);
        if (!user->refused)
            return user;
    }
    return static_cast<CallUser *>(g_queue_peek_head(&queue->ready));
}

// The sender whose turn goes on: its oldest call is all there and had
// arrived when the turn began, so that a check made in the turn was asked
// after the call came; and no user waits that goes before its own.
CallSender *turn_goes_on(KvconfDbusCallQueue *queue)
{
    if (!queue->turn_sender || queue->turn_calls >= MAX_TURN_CALLS)
        return nullptr;
    auto *sender =
        static_cast<CallSender *>(g_hash_table_lookup(queue->senders, queue->turn_sender.get()));
    if (!sender || !sender->ready)
        return nullptr;
    auto *oldest = static_cast<KvconfDbusCall *>(g_queue_peek_head(&sender->calls));
    if (oldest->seq > queue->turn_last)
        return nullptr;
    if (sender->user->refused && !next_user(queue)->refused)
        return nullptr;
    return sender;
}

void begin_turn(KvconfDbusCallQueue *queue, CallSender *sender)
{
    queue->turn_sender.reset(g_strdup(sender->name.get()));
    queue->turn_last = queue->n_admitted;
    queue->turn_calls = 0;
    for (guint i = 0; i < queue->n_routes; i++)
        queue->routes[i].allowed = FALSE;
}

void end_turn(KvconfDbusCallQueue *queue)
{
    queue->turn_sender.reset();
    queue->turn_calls = 0;
}

// The next call in turn, taken out of the queue and marked as the one being
// served; nullptr when nothing waits or a call is being served.
KvconfDbusCall *take_next(KvconfDbusCallQueue *queue)
{
    if (queue->busy || !queue->object_path)
        return nullptr;
    CallSender *sender = turn_goes_on(queue);
    if (!sender) {
        CallUser *next = next_user(queue);
        if (!next) {
            end_turn(queue);
            return nullptr;
        }
        sender = static_cast<CallSender *>(g_queue_peek_head(&next->ready_senders));
        begin_turn(queue, sender);
    }
    CallUser *user = sender->user;
    queue->turn_calls++;
    // Both come again after every other one with a call that may be served.
    make_user_unready(queue, user);
    make_unready(queue, sender);
    auto *call = static_cast<KvconfDbusCall *>(g_queue_peek_head(&sender->calls));
    unhold(queue, call);
    call->sender = nullptr;

    queue->busy = TRUE;
    queue->busy_sender.reset(g_strdup(sender->name.get()));
    queue->busy_serial = call->serial;
    queue->busy_no_reply = call->no_reply;
    queue->busy_uid = user->uid;

    auto *next = static_cast<KvconfDbusCall *>(g_queue_peek_head(&sender->calls));
    if (next && next->received)
        make_ready(queue, sender);
    make_user_ready(queue, user);
    forget_if_idle(queue, sender);
    return call;
}

void finish_busy(KvconfDbusCallQueue *queue)
{
    g_mutex_lock(&queue->mutex);
    queue->busy = FALSE;
    queue->busy_sender.reset();
    g_mutex_unlock(&queue->mutex);
}

// A refusal puts its user behind the others, and an allowed call brings it
// back; a failed check says nothing of it.
void note_answer(KvconfDbusCallQueue *queue, guint32 uid, gboolean allowed, const GError *error)
{
    if (!allowed && !g_error_matches(error, KVCONF_ERROR, KVCONF_ERROR_NOT_AUTHORIZED))
        return;
    g_mutex_lock(&queue->mutex);
    auto *user = static_cast<CallUser *>(g_hash_table_lookup(queue->users, GUINT_TO_POINTER(uid)));
    if (user)
        user->refused = !allowed;
    g_mutex_unlock(&queue->mutex);
}

// A method call of call's header with no body: were it to reach a handler as
// it is, GDBus would answer it with InvalidArgs, for want of the method's
// arguments, rather than call the handler.
GBytes *stand_in_of(const KvconfDbusCall *call, GError **error)
{
    KvconfDbusHeader header;
    if (!kvconf_dbus_header_parse(call->data, call->size, &header, error))
        return nullptr;
    header.signature = "";
    return kvconf_dbus_method_call_stub(&header, error);
}

// Serves one call: authorizes it from its header, then answers a refusal or
// hands it to GDBus. Returns whether another call may be served at once.
gboolean serve_one(KvconfDbusCallQueue *queue)
{
    g_mutex_lock(&queue->mutex);
    KvconfDbusCall *call = take_next(queue);
    const char *sender = call ? queue->busy_sender.get() : nullptr;
    kvconf::GUniquePtr<char> sender_name(g_strdup(sender));
    kvconf::GRefPtr<GDBusConnection> connection = queue->connection;
    kvconf::GUniquePtr<char> action_namespace(g_strdup(queue->action_namespace.get()));
    const guint32 uid = queue->busy_uid;
    g_mutex_unlock(&queue->mutex);
    if (!call)
        return FALSE;
    std::unique_ptr<KvconfDbusCall> held(call);

    // An allowed check answers the turn's other calls of its action, which
    // had all come when it was asked. A refused call is checked on its own,
    // so that refusals come no faster than polkitd gives them: a caller
    // sending refused calls as fast as its answers let it is held to that.
    Route &route = queue->routes[call->route];
    kvconf::GUniqueOutPtr<GError> error;
    gboolean allowed = route.allowed;
    if (allowed) {
        kvconf_dbus_authorize_call_again(sender_name.get(), call->serial, action_namespace.get(),
                                         route.action.get());
    } else {
        allowed =
            kvconf_dbus_authorize_call(sender_name.get(), call->serial, action_namespace.get(),
                                       route.action.get(), error.outPtr());
        route.allowed = allowed;
        note_answer(queue, uid, allowed, error.get());
    }
    if (!allowed) {
        finish_busy(queue);
        if (!call->no_reply && error) {
            kvconf::GUniquePtr<char> name(g_dbus_error_encode_gerror(error.get()));
            kvconf_dbus_reply_error(connection.get(), sender_name.get(), call->serial, name.get(),
                                    error->message);
        }
        return TRUE;
    }

    // Handed on as a call that expects a reply, so that its end is seen.
    if (call->no_reply)
        call->data[2] &= ~G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED;
    // GDBus reads a stand-in, in whose place the connection's filter puts
    // the call decoded here. GDBus keeps its read buffer at the size of the
    // largest message it has read, for the rest of the connection, and a call
    // may be as large as the bus lets it; and a call that GLib's decoder
    // cannot take (some valid ones, with header fields the filter does not
    // know) is answered here, where GDBus would end the connection.
    kvconf::GUniqueOutPtr<GError> decode_error;
    auto message = kvconf::GRefPtr<GDBusMessage>::adopt(g_dbus_message_new_from_blob(
        call->data, call->size, G_DBUS_CAPABILITY_FLAGS_NONE, decode_error.outPtr()));
    GBytes *stand_in = message ? stand_in_of(call, decode_error.outPtr()) : nullptr;
    if (!stand_in) {
        kvconf_detail("%s%s: Answered a D-Bus call of %" G_GSIZE_FORMAT
                      " bytes that cannot be decoded: %s",
                      KVCONF_LOG_PREFIX, __func__, call->size, decode_error->message);
        kvconf_dbus_forget_authorized_call();
        finish_busy(queue);
        if (!call->no_reply)
            kvconf_dbus_reply_error(connection.get(), sender_name.get(), call->serial,
                                    "org.freedesktop.DBus.Error.InvalidArgs",
                                    "The message cannot be decoded");
        return TRUE;
    }
    if (call->size >= KVCONF_DBUS_LARGE_MESSAGE_BYTES)
        kvconf_dbus_trim_after_message(message.get());
    held.reset();
    g_mutex_lock(&queue->mutex);
    queue->handed = std::move(message);
    g_mutex_unlock(&queue->mutex);
    queue->hand(stand_in, queue->hand_data);
    return FALSE;
}

gboolean on_serve(gpointer user_data)
{
    auto *queue = static_cast<KvconfDbusCallQueue *>(user_data);
    // One call a dispatch: a stop, and GDBus's own work, come in between.
    if (serve_one(queue))
        return G_SOURCE_CONTINUE;
    g_mutex_lock(&queue->mutex);
    // Something may have arrived since serve_one() looked.
    const gboolean again = !queue->busy && !g_queue_is_empty(&queue->ready);
    // Many calls held and then let go leave the heap full of freed blocks,
    // which glibc keeps resident: they go back once nothing waits.
    const gboolean trim = queue->held_bytes == 0 && queue->held_peak >= TRIM_AFTER_HELD_BYTES;
    if (trim)
        queue->held_peak = 0;
    if (!again) {
        queue->serve_scheduled = FALSE;
        g_source_unref(queue->serve_source);
        queue->serve_source = nullptr;
    }
    g_mutex_unlock(&queue->mutex);
    if (trim)
        kvconf_dbus_trim_after_call();
    return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void schedule_serving_locked(KvconfDbusCallQueue *queue)
{
    if (queue->serve_scheduled || queue->busy || g_queue_is_empty(&queue->ready))
        return;
    queue->serve_scheduled = TRUE;
    queue->serve_source = g_idle_source_new();
    g_source_set_priority(queue->serve_source, G_PRIORITY_DEFAULT);
    g_source_set_callback(queue->serve_source, on_serve, queue, nullptr);
    g_source_attach(queue->serve_source, nullptr);
}

// Every call that is all there goes; one still being read is the filter's
// until it is, and goes then.
void drop_all_locked(KvconfDbusCallQueue *queue)
{
    GList *senders = g_hash_table_get_values(queue->senders);
    for (GList *link = senders; link; link = link->next) {
        auto *sender = static_cast<CallSender *>(link->data);
        make_unready(queue, sender);
        sender->gone = TRUE;
    }
    for (GList *link = senders; link; link = link->next)
        drop_received_calls(queue, static_cast<CallSender *>(link->data));
    g_list_free(senders);
    queue->largest = nullptr;
    queue->largest_dirty = TRUE;
}

} // namespace

KvconfDbusCallQueue *kvconf_dbus_call_queue_new(KvconfDbusHandFunc hand, gpointer hand_data)
{
    auto *queue = new KvconfDbusCallQueue;
    g_mutex_init(&queue->mutex);
    queue->hand = hand;
    queue->hand_data = hand_data;
    queue->senders = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, free_sender);
    queue->users = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, free_user);
    queue->uids = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    return queue;
}

void kvconf_dbus_call_queue_free(KvconfDbusCallQueue *queue)
{
    if (!queue)
        return;
    kvconf_dbus_call_queue_stop_serving(queue);
    g_hash_table_unref(queue->senders);
    g_hash_table_unref(queue->users);
    g_hash_table_unref(queue->uids);
    g_mutex_clear(&queue->mutex);
    delete queue;
}

gboolean kvconf_dbus_call_queue_serve(KvconfDbusCallQueue *queue, GDBusConnection *connection,
                                      const char *object_path, GDBusInterfaceInfo *info,
                                      const char *action_namespace, guint n_methods,
                                      const char *const *methods, const char *const *actions,
                                      GError **error)
{
    std::unique_ptr<Route[]> routes(new Route[n_methods]);
    for (guint i = 0; i < n_methods; i++) {
        const GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(info, methods[i]);
        if (!method) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                        "No method %s on interface %s", methods[i], info->name);
            return FALSE;
        }
        kvconf::GUniquePtr<GString> signature(g_string_new(nullptr));
        for (guint j = 0; method->in_args && method->in_args[j]; j++)
            g_string_append(signature.get(), method->in_args[j]->signature);
        routes[i].member.reset(g_strdup(method->name));
        routes[i].signature.reset(g_string_free(signature.release(), FALSE));
        routes[i].action.reset(g_strdup(actions[i]));
    }

    kvconf_dbus_call_queue_stop_serving(queue);
    g_mutex_lock(&queue->mutex);
    queue->connection = kvconf::GRefPtr<GDBusConnection>::addRef(connection);
    queue->object_path.reset(g_strdup(object_path));
    queue->interface_name.reset(g_strdup(info->name));
    queue->action_namespace.reset(g_strdup(action_namespace));
    queue->routes = routes.release();
    queue->n_routes = n_methods;
    queue->lookups = g_cancellable_new();
    g_mutex_unlock(&queue->mutex);
    queue->filter_id = g_dbus_connection_add_filter(connection, on_message, queue, nullptr);
    match_owner_changes(connection, "AddMatch");
    return TRUE;
}

void kvconf_dbus_call_queue_stop_serving(KvconfDbusCallQueue *queue)
{
    if (queue->filter_id) {
        g_dbus_connection_remove_filter(queue->connection.get(), queue->filter_id);
        queue->filter_id = 0;
        match_owner_changes(queue->connection.get(), "RemoveMatch");
    }
    g_mutex_lock(&queue->mutex);
    kvconf::GRefPtr<GCancellable> lookups =
        kvconf::GRefPtr<GCancellable>::adopt(std::exchange(queue->lookups, nullptr));
    drop_all_locked(queue);
    if (queue->serve_source) {
        g_source_destroy(queue->serve_source);
        g_source_unref(queue->serve_source);
        queue->serve_source = nullptr;
    }
    queue->serve_scheduled = FALSE;
    queue->busy = FALSE;
    queue->busy_sender.reset();
    queue->handed.reset();
    end_turn(queue);
    queue->object_path.reset();
    queue->interface_name.reset();
    queue->action_namespace.reset();
    delete[] std::exchange(queue->routes, nullptr);
    queue->n_routes = 0;
    queue->connection.reset();
    g_mutex_unlock(&queue->mutex);
    // The lookups under way are answered as cancelled, and then leave the
    // queue alone.
    if (lookups)
        g_cancellable_cancel(lookups.get());
}

gboolean kvconf_dbus_call_queue_admit(KvconfDbusCallQueue *queue, const KvconfDbusHeader *header,
                                      KvconfDbusCall **call_out)
{
    *call_out = nullptr;
    const gboolean no_reply = (header->flags & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0;
    g_mutex_lock(&queue->mutex);
    const Route *route = route_of(queue, header);
    // The bus names the sender of every message it passes on.
    if (!route || !header->sender) {
        g_mutex_unlock(&queue->mutex);
        return route != nullptr;
    }

    auto *sender = static_cast<CallSender *>(g_hash_table_lookup(queue->senders, header->sender));
    if (!sender) {
        sender = new CallSender;
        sender->name.reset(g_strdup(header->sender));
        g_hash_table_insert(queue->senders, sender->name.get(), sender);
        look_up_uid(queue, sender);
    }

    if (no_reply && (sender->n_no_reply >= MAX_NO_REPLY_PER_SENDER ||
                     (sender->user && sender->user->n_no_reply >= MAX_NO_REPLY_PER_USER))) {
        drop_no_reply(queue, header->sender, header->message_bytes);
        forget_if_idle(queue, sender);
        g_mutex_unlock(&queue->mutex);
        return TRUE;
    }

    const gsize cost = header->message_bytes + CALL_OVERHEAD_BYTES;
    while (queue->held_bytes + cost > KVCONF_DBUS_HELD_CALL_BYTES) {
        CallSender *largest = largest_holder(queue, sender, cost);
        if (largest == sender) {
            refuse(queue, header->sender, header->serial, no_reply, header->message_bytes);
            forget_if_idle(queue, sender);
            g_mutex_unlock(&queue->mutex);
            return TRUE;
        }
        auto *newest = static_cast<KvconfDbusCall *>(g_queue_peek_tail(&largest->calls));
        unhold(queue, newest);
        if (g_queue_is_empty(&largest->calls))
            make_unready(queue, largest);
        refuse(queue, largest->name.get(), newest->serial, newest->no_reply, newest->size);
        delete newest;
        forget_if_idle(queue, largest);
    }

    guint8 *data = allocate_call_data(header->message_bytes);
    if (!data) {
        refuse(queue, header->sender, header->serial, no_reply, header->message_bytes);
        forget_if_idle(queue, sender);
        g_mutex_unlock(&queue->mutex);
        return TRUE;
    }
    auto *call = new KvconfDbusCall;
    call->data = data;
    call->sender = sender;
    call->serial = header->serial;
    call->no_reply = no_reply;
    call->route = guint(route - queue->routes);
    call->seq = ++queue->n_admitted;
    call->size = header->message_bytes;
    g_queue_push_tail(&sender->calls, call);
    if (no_reply) {
        sender->n_no_reply++;
        if (sender->user)
            sender->user->n_no_reply++;
    }
    sender->held_bytes += cost;
    queue->held_bytes += cost;
    queue->held_peak = MAX(queue->held_peak, queue->held_bytes);
    if (!queue->largest_dirty &&
        (!queue->largest || sender->held_bytes > queue->largest->held_bytes))
        queue->largest = sender;
    g_mutex_unlock(&queue->mutex);
    *call_out = call;
    return TRUE;
}

guint8 *kvconf_dbus_call_data(KvconfDbusCall *call)
{
    return call->data;
}

void kvconf_dbus_call_queue_received(KvconfDbusCallQueue *queue, KvconfDbusCall *call)
{
    g_mutex_lock(&queue->mutex);
    call->received = TRUE;
    if (call->sender->gone)
        drop_received_calls(queue, call->sender);
    else if (g_queue_peek_head(&call->sender->calls) == call)
        make_ready(queue, call->sender);
    schedule_serving_locked(queue);
    g_mutex_unlock(&queue->mutex);
}

void kvconf_dbus_reply_error(GDBusConnection *connection, const char *sender, guint32 serial,
                             const char *error_name, const char *message)
{
    if (!connection)
        return;
    auto reply = kvconf::GRefPtr<GDBusMessage>::adopt(g_dbus_message_new());
    g_dbus_message_set_message_type(reply.get(), G_DBUS_MESSAGE_TYPE_ERROR);
    g_dbus_message_set_flags(reply.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_message_set_reply_serial(reply.get(), serial);
    g_dbus_message_set_destination(reply.get(), sender);
    g_dbus_message_set_error_name(reply.get(), error_name);
    g_dbus_message_set_body(reply.get(), g_variant_new("(s)", message));
    g_dbus_connection_send_message(connection, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
}
