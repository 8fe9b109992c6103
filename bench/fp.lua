-- The floating-point kernel, for lua5.4 and luajit: N steps of s += x * y
-- with x growing by 0.5 and y decaying by 0.9999999; prints s / 10^6
-- rounded down.
local n = tonumber(arg[1])
local x, y, s, h, d = 1.0, 1.0, 0.0, 0.5, 0.9999999
for _ = 1, n do
	s = s + x * y
	x = x + h
	y = y * d
end
print(math.floor(s * 0.000001))
