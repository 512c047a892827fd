/* part */
int partOnce;
