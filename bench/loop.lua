-- The integer loop, for lua5.4 and luajit: N iterations of 8 additions of a
-- constant on accumulators; prints their sum, 36 N.
local n = tonumber(arg[1])
local a0, a1, a2, a3, a4, a5, a6, a7 = 0, 0, 0, 0, 0, 0, 0, 0
for _ = 1, n do
	a0 = a0 + 1
	a1 = a1 + 2
	a2 = a2 + 3
	a3 = a3 + 4
	a4 = a4 + 5
	a5 = a5 + 6
	a6 = a6 + 7
	a7 = a7 + 8
end
print(a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7)
