/* The least a WebKitGTK program does for the work the desktop backend's benchmark times: one
   window, one web view, a page served from a custom URI scheme, and calls from page script to
   native code and back over a script-message handler. The native side answers through the
   message's reply (the page's postMessage returns a promise of it), which is the cheapest way
   back; "evaluate" as the third argument answers by evaluating a script in the page instead, for
   comparison (it costs a script compilation per answer).

   Prints the same figures as quarvel_gtk_bench, measured the same way: the time from process
   start to the page's load-finished, the native arrival time of every call, from which the
   round trips come (mean, median, p99), and the CPU time of all its processes per call. With a second argument it stays idle that many seconds
   after printing "idle", so that its memory can be read.

   Run under a display: xvfb-run -a webkit_floor [calls] [idle seconds] [reply|evaluate] */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include "bench/tree_cpu.h"

static double started_ms;
static int calls = 5000;
static int idle_seconds;
static WebKitWebView *view;
static double *arrivals;
static double cpu_at_first_ms;
static int arrived;
static int warm_left = 200;
static gboolean by_evaluation;

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double percentile(double *sorted, int n, double p) {
  int i = (int)(p * (double)(n - 1) + 0.5);
  return sorted[i < n ? i : n - 1];
}

static gboolean quit(gpointer unused) {
  (void)unused;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static void report(void) {
  int n = arrived - 1;
  double *trips = malloc(sizeof(double) * (size_t)n);
  for (int i = 0; i < n; i++) trips[i] = arrivals[i + 1] - arrivals[i];
  double total = arrivals[arrived - 1] - arrivals[0];
  qsort(trips, (size_t)n, sizeof(double), by_value);
  printf("ipc_roundtrip_mean_ms %.4f over %d calls\n", total / n, n);
  printf("ipc_roundtrip_median_ms %.4f\n", percentile(trips, n, 0.5));
  printf("ipc_roundtrip_p99_ms %.4f\n", percentile(trips, n, 0.99));
  printf("ipc_cpu_ms_per_call %.4f\n", (bench_tree_cpu_ms() - cpu_at_first_ms) / n);
  free(trips);
  if (idle_seconds > 0) {
    printf("idle\n");
    g_timeout_add_seconds((guint)idle_seconds, quit, NULL);
  } else {
    g_idle_add(quit, NULL);
  }
  fflush(stdout);
}

/* Whether the call that just arrived is to be answered: the first calls warm up, and once the
   figures are out the page is left waiting. */
static gboolean arrive(void) {
  if (warm_left > 0) {
    warm_left--;
    return TRUE;
  }
  if (arrived > calls) return FALSE;
  if (arrived == 0) cpu_at_first_ms = bench_tree_cpu_ms();
  arrivals[arrived++] = now_ms();
  if (arrived <= calls) return TRUE;
  report();
  return FALSE;
}

static void on_message(WebKitUserContentManager *manager, WebKitJavascriptResult *message,
                       gpointer unused) {
  (void)manager;
  (void)unused;
  if (!arrive()) return;
  char *id = jsc_value_to_string(webkit_javascript_result_get_js_value(message));
  char script[64];
  snprintf(script, sizeof script, "window.settle(%s)", id);
  webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, NULL, NULL);
  g_free(id);
}

static gboolean on_message_with_reply(WebKitUserContentManager *manager, JSCValue *message,
                                      WebKitScriptMessageReply *reply, gpointer unused) {
  (void)manager;
  (void)unused;
  if (!arrive()) return TRUE;
  JSCValue *answer = jsc_value_new_string(jsc_value_get_context(message), "[true,null]");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

static void on_load_changed(WebKitWebView *web_view, WebKitLoadEvent event, gpointer unused) {
  (void)web_view;
  (void)unused;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("start_to_load_finished_ms %.1f\n", now_ms() - started_ms);
  fflush(stdout);
}

/* The page's loop of calls; the native side answers through the reply or by calling settle. */
static const char page[] =
    "<!doctype html><html><body>floor<script>"
    "const channel = window.webkit.messageHandlers.floor;"
    "const waiting = new Map(); let next = 0;"
    "window.settle = id => { waiting.get(id)(); waiting.delete(id); };"
    "function call() { const id = ++next;"
    "  if (location.search !== '?evaluate')"
    "    return channel.postMessage(String(id)).then(text => JSON.parse(text));"
    "  return new Promise(resolve => { waiting.set(id, resolve); channel.postMessage(String(id)); });"
    "}"
    "(async () => { for (;;) await call(); })();"
    "</script></body></html>";

static void serve(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  GInputStream *body = g_memory_input_stream_new_from_data(page, sizeof page - 1, NULL);
  webkit_uri_scheme_request_finish(request, body, sizeof page - 1, "text/html");
  g_object_unref(body);
}

int main(int argc, char **argv) {
  started_ms = now_ms();
  if (argc > 1 && atoi(argv[1]) >= 10) calls = atoi(argv[1]);
  if (argc > 2) idle_seconds = atoi(argv[2]);
  by_evaluation = argc > 3 && strcmp(argv[3], "evaluate") == 0;
  arrivals = malloc(sizeof(double) * (size_t)(calls + 1));
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 2;
  }
  WebKitWebContext *context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  if (by_evaluation) {
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), NULL);
    webkit_user_content_manager_register_script_message_handler(content, "floor");
  } else {
    g_signal_connect(content, "script-message-with-reply-received::floor",
                     G_CALLBACK(on_message_with_reply), NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", NULL);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, NULL));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, by_evaluation ? "floor://app/index.html?evaluate"
                                               : "floor://app/index.html");
  gtk_widget_show_all(window);
  g_timeout_add_seconds(120, quit, NULL);
  gtk_main();
  return 0;
}
