// A program that needs glibc 2.36: arc4random.
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  printf("%u\n", arc4random());
  return 0;
}
