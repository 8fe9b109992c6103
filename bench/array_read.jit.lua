-- Random reads, for luajit (array_read.lua for lua5.4): a table of 2^16
-- integers (7 i), then N reads at indexes from a linear congruential
-- generator (x = 69069 x + 12345 mod 2^32, index = bits 8..23); prints the
-- sum mod 2^32. Every product stays below 2^49, exact in a double.
local band, rshift, tobit = bit.band, bit.rshift, bit.tobit
local n = tonumber(arg[1])
local a = {}
for i = 0, 65535 do
	a[i + 1] = 7 * i
end
local x, s = 1, 0
for _ = 1, n do
	x = tobit(x * 69069 + 12345)
	s = s + a[band(rshift(x, 8), 65535) + 1]
end
print(s % 4294967296)
