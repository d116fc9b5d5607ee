// log_fork_check: logs from a process before and after fork, from the
// parent and from the child.

#include <dlt/dlt.h>

#include <cstdint>
#include <unistd.h>

// Registers an application and a context, logs one warning, forks, and logs one more message with
// the pid from each process. The child first registers an application and context of its own. Both
// logging helpers drop the message when the context's level is below warning, and finish a record
// only if its start succeeded.
static void log_text(struct dlt_context *context, const char *text)
{
  struct dlt_context_data record;
  if (context->log_level_ptr && *context->log_level_ptr >= DLT_LOG_WARN &&
      dlt_user_log_write_start(context, &record, DLT_LOG_WARN) > 0) {
    dlt_user_log_write_string(&record, text);
    dlt_user_log_write_finish(&record);
  }
}

static void log_text_pid(struct dlt_context *context, const char *text)
{
  struct dlt_context_data record;
  if (context->log_level_ptr && *context->log_level_ptr >= DLT_LOG_WARN &&
      dlt_user_log_write_start(context, &record, DLT_LOG_WARN) > 0) {
    dlt_user_log_write_string(&record, text);
    dlt_user_log_write_int32(&record, (int32_t)getpid());
    dlt_user_log_write_finish(&record);
  }
}

int main()
{
  struct dlt_context context;
  dlt_check_library_version("2", "17");
  dlt_register_app("PRNT", "Parent application");
  dlt_register_context(&context, "CTXP", "Parent context");
  log_text(&context, "First message before fork");
  usleep(200000);

  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid > 0) {
    log_text_pid(&context, "Parent's first message after fork, pid: ");
    // The parent sleeps 100 ms longer than the child, as nothing here waits for the child to exit.
    usleep(500000);
  } else {
    // The child works on its own copy of context after fork, so registering into it leaves the
    // parent's untouched.
    dlt_check_library_version("2", "17");
    dlt_register_app("CHLD", "Child application");
    dlt_register_context(&context, "CTXC", "Child context");
    log_text_pid(&context, "Child's second message after fork, pid: ");
    usleep(400000);
  }
  dlt_unregister_app();
  return 0;
}
