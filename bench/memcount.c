/* Heap accounting for the memory runs of the benchmark report: preloaded
 * (LD_PRELOAD) into the process that measures our calls, it counts the
 * bytes held through malloc and its relatives and keeps their high-water
 * mark. R reaches it with .C("memcount_reset") before a call and
 * .C("memcount_read", live = 0, peak = 0) after it. Not part of the package. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <stddef.h>

extern void *__libc_malloc(size_t);
extern void __libc_free(void *);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static long long live = 0;
static long long peak = 0;

static void count(long long delta) {
  long long now = __atomic_add_fetch(&live, delta, __ATOMIC_RELAXED);
  if (now > peak) peak = now;
}

void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  if (p) count((long long)malloc_usable_size(p));
  return p;
}

void free(void *p) {
  if (!p) return;
  count(-(long long)malloc_usable_size(p));
  __libc_free(p);
}

void *calloc(size_t a, size_t b) {
  void *p = __libc_calloc(a, b);
  if (p) count((long long)malloc_usable_size(p));
  return p;
}

void *realloc(void *q, size_t n) {
  long long before = q ? (long long)malloc_usable_size(q) : 0;
  void *p = __libc_realloc(q, n);
  if (p) count((long long)malloc_usable_size(p) - before);
  else if (q && n == 0) count(-before);
  return p;
}

void *memalign(size_t alignment, size_t n) {
  void *p = __libc_memalign(alignment, n);
  if (p) count((long long)malloc_usable_size(p));
  return p;
}

void *aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void **out, size_t alignment, size_t n) {
  void *p = memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void *valloc(size_t n) { return memalign(4096, n); }

void memcount_reset(void) { peak = live; }

void memcount_read(double *live_out, double *peak_out) {
  *live_out = (double)live;
  *peak_out = (double)peak;
}
