-- A string build, for luajit (array_string.lua for lua5.4): N times a
-- two-byte literal and one character, collected and joined; prints the
-- length, 3 N.
local band = bit.band
local n = tonumber(arg[1])
local p = {}
for i = 0, n - 1 do
	p[#p + 1] = 'ab'
	p[#p + 1] = string.char(band(i, 15) + 48)
end
print(#table.concat(p))
