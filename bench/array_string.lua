-- A string build, for lua5.4 (array_string.jit.lua for luajit): N times a
-- two-byte literal and one character, collected and joined; prints the
-- length, 3 N.
local n = tonumber(arg[1])
local p = {}
for i = 0, n - 1 do
	p[#p + 1] = 'ab'
	p[#p + 1] = string.char((i & 15) + 48)
end
print(#table.concat(p))
