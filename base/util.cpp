int vesk_dummy;
